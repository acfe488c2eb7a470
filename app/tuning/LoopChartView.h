// A loop-test chart drawn with Qt Charts from its LoopChartModel: titles, legend, the model's
// series (point markers for monitor series, plain lines for online ones), the X axis, the Y axis
// and the secondary Y axis on the right, each labelled at round values (ChartTicks). Zooming with the mouse
// (a rubber band; the right button zooms out) changes the shown window, and the model learns it, so an online
// plot stops following the newest point once the user has moved away from it.
//
// Threads: GUI thread only.
#pragma once

#include <QWidget>

class QChart;
class QChartView;
class QValueAxis;
class LoopChartModel;

class LoopChartView final : public QWidget {
  public:
    // model must outlive the view.
    LoopChartView(LoopChartModel& model, int id, QWidget* parent = nullptr);

    // Draws the model again when it changed since it was last drawn (or always with force).
    void Refresh(bool force = false);

    QChart* Chart() const { return chart_; }
    QValueAxis* AxisX() const { return axisX_; }
    QValueAxis* AxisY() const { return axisY_; }
    QValueAxis* SecondaryAxisY() const { return axisY2_; }
    LoopChartModel& Model() const { return model_; }

  private:
    void OnXRangeChanged(double minimum, double maximum);

    LoopChartModel& model_;
    QChart* chart_;
    QChartView* view_;
    QValueAxis* axisX_;
    QValueAxis* axisY_;
    QValueAxis* axisY2_;
    bool drawing_ = false;  // the view sets the axes itself
};
